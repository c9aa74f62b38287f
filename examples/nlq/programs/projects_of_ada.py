e, p = Employee.ref(), Project.ref()
result = where(e.works_on(p), e.name == "Ada").select(p.name).to_dict()
