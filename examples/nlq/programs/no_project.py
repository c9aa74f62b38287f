result = where(not_(Employee.works_on(Project))).select(Employee.name).to_dict()
