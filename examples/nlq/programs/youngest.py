result = where(bottom(1, Employee.age)).select(Employee.name, Employee.age).to_dict()
